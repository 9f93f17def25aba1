// Layout facts of a video-BIOS image and the checks built on them.
#pragma once

#include <cstdint>

#include "device/board_context.h"

struct BoardIdentity {
    uint32_t chipId;
    uint32_t checksumByte;
    uint32_t subsystemId;
    char serialNumber[17];
};

// The length the image declares: byte 2 in units of 512 bytes.
uint32_t DeclaredImageLength(const uint8_t* image);
// Where the board information block lies: the word at 0x7FFC.
uint32_t InfoBlockOffset(const uint8_t* image);
// 1 when the image starts with 0x55 0xAA.
uint32_t HasRomSignature(const uint8_t* image);

uint32_t ImageChecksumOk(const uint8_t* buffer, uint32_t start, uint32_t length);
uint32_t CheckImage(BoardContext* board, const uint8_t* image, uint32_t start);
uint32_t CheckRomSignature(BoardContext* board);
// The checks of CheckImage on an image in memory alone: 1 when it starts with
// 0x55 0xAA, declares a length of at most length bytes and its checksum
// holds over it; else 0.
uint32_t CheckImageBytes(const uint8_t* image, uint32_t length);
uint32_t IsImageErased(const uint8_t* buffer, uint32_t length);
uint32_t GetBoardInfo(const BoardContext* board, const uint8_t* image, uint32_t* chipId, uint32_t* checksumByte,
                      uint32_t* subsystemId, char* serialNumber);
uint32_t NeedsRefresh(const BoardContext* board, const uint8_t* image);
// 1 when flash (a part's worth of bytes) has every set bit of image's board
// information block (its serial number and the bytes its checksum closes),
// or image has no such block; 0 when flash never held that block: lost bits
// and cut writes only set bits (an erase sets them all, a program clears
// them towards the image written).
uint32_t MayHoldBoardBlockOf(const uint8_t* flash, const uint8_t* image);
// 1 when flash may be of the board image is of: where its board information
// block is whole it shows image's serial number, and a block too damaged to
// show one still has every set bit of its block (MayHoldBoardBlockOf);
// where image's block is the damaged one (a backup taken of a BIOS that had
// lost bits), image has every set bit of the block flash shows. Two boards
// of one model share the chip and the subsystem id; the serial number tells
// them apart.
uint32_t MayBeBoardOf(const BoardContext* board, const uint8_t* flash, const uint8_t* image);
