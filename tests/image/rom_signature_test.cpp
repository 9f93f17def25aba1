// The image check that reads the flash itself: checksum first, then the ROM
// signature at flash offset 0.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_fixture.h"
#include "image/checks.h"
#include "image_fixture.h"

namespace {

using image_test::BoardSetup;
using image_test::ImageLayout;
using image_test::MakeImage;

// Lets the flash and the image in memory differ, so a test can tell which of the two a check has
// looked at.
class RomSignatureTest : public image_test::BoardTest {
protected:
    // Flash contents for the part: a hand-made image whose first two bytes are first and second.
    static std::vector<uint8_t> FlashStartingWith(sim::PartKind part, uint8_t first, uint8_t second) {
        std::vector<uint8_t> contents = MakeImage();
        // Fits the MAX_FLASH_SIZE image to the part: a smaller part cuts the tail off, a larger
        // one gets zeros.
        contents.resize(sim::PartSize(part));
        // Changed after balancing, so other values than 0x55 0xAA leave the flash contents with a
        // wrong sum. CheckImage can still pass its checksum step, which works on the image in
        // memory.
        contents[0] = first;
        contents[1] = second;
        return contents;
    }
};

// One parallel and one serial part, so each check runs against both kinds of flash.
const BoardSetup BOARDS[] = {
    {DEVID_A0, 0, sim::PartKind::Parallel64K},
    {DEVID_D, 0x80, sim::PartKind::SerialA},
};

TEST_F(RomSignatureTest, BothSignatureBytesMustBeOnTheFlash) {
    struct Case {
        const char* name;
        uint8_t first;
        uint8_t second;
        uint32_t expected;
    };
    const Case cases[] = {
        {"0x55 0xAA", 0x55, 0xAA, 1},
        {"0x55 0x00", 0x55, 0x00, 0},
        {"0x55 0xFF", 0x55, 0xFF, 0},
        {"0xAA 0x55", 0xAA, 0x55, 0},
        {"erased", 0xFF, 0xFF, 0},
    };
    for (const BoardSetup& setup : BOARDS) {
        for (const Case& c : cases) {
            Locate(setup, FlashStartingWith(setup.part, c.first, c.second));
            EXPECT_EQ(CheckRomSignature(Board()), c.expected) << c.name << " on chip " << setup.deviceId;
        }
    }
}

TEST_F(RomSignatureTest, ARecordedDeviceFailureReadsNoSignature) {
    Locate(BOARDS[1], FlashStartingWith(BOARDS[1].part, 0x55, 0xAA));
    // Set after Locate, on a flash whose signature is right, so the recorded status alone can
    // cause the 0.
    Board()->status = 0xC0000002;
    EXPECT_EQ(CheckRomSignature(Board()), 0u);
}

TEST_F(RomSignatureTest, CheckImageNeedsTheChecksumAndThenTheSignature) {
    struct Case {
        const char* name;
        uint8_t lengthUnits;
        bool breakChecksum;
        uint8_t flashSecond;  // second byte on the flash
        uint32_t expected;
        bool flashRead;
    };
    // An image of length 0 sums no bytes, which gives zero, so its checksum holds and the
    // signature decides the result.
    const Case cases[] = {
        {"intact image, signature on the flash", 64, false, 0xAA, 1, true},
        {"intact image, flash starts 0x55 0x00", 64, false, 0x00, 0, true},
        {"length 0: empty checksum, signature decides", 0, false, 0xAA, 1, true},
        {"length 0, flash starts 0x55 0x00", 0, false, 0x00, 0, true},
        {"checksum fails: the flash is not read", 64, true, 0xAA, 0, false},
    };
    for (const BoardSetup& setup : BOARDS) {
        for (const Case& c : cases) {
            Locate(setup, FlashStartingWith(setup.part, 0x55, c.flashSecond));
            ImageLayout imageSpec;
            imageSpec.lengthUnits = c.lengthUnits;
            std::vector<uint8_t> image = MakeImage(imageSpec);
            // Offset 0x400 lies inside the declared 64 * 512 = 32768 bytes and past the
            // information block. The filler there goes from 0x3C to 0x3D, so the image sums to 1
            // instead of 0.
            if (c.breakChecksum) image[0x400] ^= 0x01;
            std::memcpy(Image(), image.data(), image.size());
            // Cleared after Locate, so only accesses made by CheckImage count in the
            // HardwareUntouched() check below.
            board->ResetCounters();

            EXPECT_EQ(CheckImage(Board(), Image(), 0), c.expected) << c.name << " on chip " << setup.deviceId;
            EXPECT_EQ(!HardwareUntouched(), c.flashRead) << c.name << " on chip " << setup.deviceId;
        }
    }
}

}  // namespace
