// Readable names for the cases of parameterised tests, so that the test list
// and a failure name the case rather than the bytes of its record.
#pragma once

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/board_file.h"

namespace testsupport {

// The parts joined by '_'; every character a test name cannot hold becomes
// '_', runs of them one, none at either end.
inline std::string CaseName(const std::vector<std::string>& parts) {
    std::string name;
    for (const std::string& part : parts) {
        for (char c : part + "_") {
            bool kept = std::isalnum(static_cast<unsigned char>(c)) != 0;
            if (kept) name += c;
            else if (!name.empty() && name.back() != '_') name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "none" : name;
}

inline std::string HexName(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%" PRIX64, value);
    return text;
}

// A0 ... D, or the device id in hexadecimal.
inline std::string ChipOrHex(uint32_t deviceId) {
    const char* name = sim::ChipName(deviceId);
    return name != nullptr ? name : HexName(deviceId);
}

}  // namespace testsupport
