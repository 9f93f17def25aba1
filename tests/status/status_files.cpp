/*
 * Builds the backup and the raw copy of a state folder in memory, both from the same synthetic
 * BIOS, so that the two files of one chip agree.
 */
#include "tests/status/status_files.h"

#include <cstring>

#include "device/board_context.h"
#include "image/backup.h"
#include "sim/bios_image.h"

namespace statustest {

void PutLe32(std::vector<uint8_t>* bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> Backup(uint32_t chipId) {
    std::vector<uint8_t> image = sim::MakeSyntheticBios(chipId, MAX_FLASH_SIZE, "SN-STATUS-01");
    std::vector<uint8_t> file(BACKUP_HEADER_SIZE, 0);
    PutLe32(&file, 0, BACKUP_FILE_MAGIC);
    PutLe32(&file, 4, BACKUP_FILE_VERSION);
    PutLe32(&file, 8, chipId);
    std::memcpy(file.data() + 20, "SN-STATUS-01", 12);
    const uint32_t geometry[8] = {256, MAX_FLASH_SIZE, FLASH_KIND_SERIAL_A, 20000, 512, 4, 32768, 128};
    // Eight fields from offset 52 end at 84, where the image follows.
    for (int i = 0; i < 8; ++i) PutLe32(&file, 52 + 4 * i, geometry[i]);
    file.insert(file.end(), image.begin(), image.end());
    return file;
}

std::vector<uint8_t> RawCopy(uint32_t chipId) {
    std::vector<uint8_t> image = sim::MakeSyntheticBios(chipId, MAX_FLASH_SIZE, "SN-STATUS-01");
    // Byte 2 gives the image's length in blocks of 512 bytes: 255 blocks make 130560 bytes, less
    // than the whole flash.
    image.resize(image[2] * 512);
    return image;
}

}  // namespace statustest
