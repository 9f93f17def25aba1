// The backup reader: a file that ReadBackupFile accepts holds exactly the
// image its header describes, hands those bytes on, and carries a geometry
// that FlashGeometryValid passes and under which the whole-image write and
// the last page or sector of a pass are writes the flash code accepts,
// inside that image.
//
// Input: the backup file. The board is a family D chip whose flash holds the
// file's image, so that its identity matches a backup made from it.
#include <cstring>
#include <vector>

#include "agent/agent_state.h"
#include "device/escape.h"
#include "flash/dispatch.h"
#include "flash/range.h"
#include "image/backup.h"
#include "tests/fuzz/fuzz_host.h"
#include "tests/support/test_files.h"

namespace {

using fuzzhost::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testsupport::TestPlatform& host = fuzzhost::Host();
    std::vector<uint8_t> file(data, data + size);
    testsupport::WriteFileBytes(host.StatePath("HVData.bin"), file);

    // The board as discovery leaves it, its chip the one the header names
    // (when it names one), its image the file's. Header words are
    // little-endian, as packet words are.
    BoardContext* board = &gAgentState.board;
    *board = BoardContext{};
    board->deviceId = size >= 12 ? LoadPacketWord(data + 8) : DEVID_D;
    std::memset(gAgentState.ImageBuffer, 0xFF, MAX_FLASH_SIZE);
    if (size > BACKUP_HEADER_SIZE) {
        size_t image = size - BACKUP_HEADER_SIZE < MAX_FLASH_SIZE ? size - BACKUP_HEADER_SIZE : MAX_FLASH_SIZE;
        std::memcpy(gAgentState.ImageBuffer, data + BACKUP_HEADER_SIZE, image);
    }

    std::vector<uint8_t> destination(MAX_FLASH_SIZE, 0xA5);
    uint32_t accepted = ReadBackupFile(board, destination.data());
    if (accepted == 0) return 0;

    const FlashGeometry& geometry = board->geometry;
    Require(size == BACKUP_HEADER_SIZE + static_cast<size_t>(geometry.totalSize),
            "an accepted backup does not hold exactly the image its header describes");
    Require(FlashGeometryValid(geometry) == 1, "an accepted backup's geometry is not valid");
    Require(std::memcmp(destination.data(), data + BACKUP_HEADER_SIZE, geometry.totalSize) == 0,
            "the image handed on is not the file's");
    Require(WriteRangeFits(geometry.pageSize, 0, geometry.totalSize) == 1, "the whole-image write does not fit");
    if (geometry.totalSize == MAX_FLASH_SIZE) {
        if (geometry.sectorCount > 0) {
            uint64_t last = static_cast<uint64_t>(geometry.sectorCount - 1) * SECTOR_SIZE;
            Require(WriteRangeFits(geometry.pageSize, last, geometry.sectorSize) == 1 &&
                        last + geometry.sectorSize <= geometry.totalSize,
                    "the last sector lies outside the image");
        }
    } else if (geometry.pageCount > 0) {
        uint64_t last = static_cast<uint64_t>(geometry.pageCount - 1) * geometry.pageSize;
        Require(WriteRangeFits(geometry.pageSize, last, geometry.pageSize) == 1 &&
                    last + geometry.pageSize <= geometry.totalSize,
                "the last page lies outside the image");
    }
    return 0;
}
