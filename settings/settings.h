// Typed values under the settings key, the settings loaded at start-up, and
// their accessors.
#pragma once

#include <cstdint>

#include "platform/types.h"

uint32_t ReadDwordValue(platform::RegKey key, const char* name, uint32_t defaultValue);
uint32_t ReadBinaryValue(platform::RegKey key, const char* name, void* buffer, uint32_t size);
uint32_t ReadStringValue(platform::RegKey key, const char* name, char* buffer, uint32_t size,
                         const char* defaultText);
uint32_t WriteDwordValue(platform::RegKey key, const char* name, uint32_t value);
uint32_t WriteBinaryValue(platform::RegKey key, const char* name, const void* data, uint32_t size);
// A FILETIME kept as 8 bytes of REG_BINARY, low word first (HVNextRefresh and
// the outcome dates); 0 when missing.
uint64_t ReadFileTimeValue(platform::RegKey key, const char* name);
uint32_t WriteFileTimeValue(platform::RegKey key, const char* name, uint64_t fileTime);
// 0 with the buffer zeroed when the key has no value of that name; 1 when it
// has one, with its length in *length, or 0 there when it is no REG_BINARY of
// at most size bytes.
uint32_t FindBinaryValue(platform::RegKey key, const char* name, void* buffer, uint32_t size, uint32_t* length);

// The defaults LoadSettings takes for the values an administrator sets.
constexpr uint32_t DEFAULT_REFRESH_INTERVAL = 604800000;  // VireonInterval, ms: 7 days
constexpr uint32_t DEFAULT_PAGE_TIMER = 1000;             // VireonPageTimer, ms
constexpr uint32_t DEFAULT_SECTOR_TIMER = 60000;          // VireonSectorTimer, ms
constexpr uint32_t DEFAULT_HV_SETTINGS = 1;               // HVSettings: wait on a first run
constexpr const char* DEFAULT_START_TIME = "03:00:00";    // VireonStartTime

// What an administrator sets may also come from Group Policy: a value under
// the policy key wins over the settings key's. The policy holds only those
// settings; the agent's progress and outcomes stay under the settings key,
// and nothing is ever written to the policy key, so a removed policy leaves
// nothing behind.
constexpr const char* POLICY_KEY_PATH = "Software\\Policies\\Vireon";
// Opens the policy key for reading into gAgentState.policyKey (null when
// there is none); the caller closes it.
void OpenPolicyKey();
// A setting: the policy key's value when it has one of the type, else the
// settings key's, else the default.
uint32_t ReadSettingDword(const char* name, uint32_t defaultValue);
uint32_t ReadSettingString(const char* name, char* buffer, uint32_t size, const char* defaultText);
// 1 and *value when the key has the value as a DWORD; 0 and *value untouched
// when not.
uint32_t FindDwordValue(platform::RegKey key, const char* name, uint32_t* value);
// 1 when the key has the value as a string of at most size bytes; buffer is
// undefined after 0.
uint32_t FindStringValue(platform::RegKey key, const char* name, char* buffer, uint32_t size);

uint32_t LoadSettings();
uint32_t GetRefreshIndex();
uint32_t SetRefreshIndex(uint32_t index);
uint64_t GetNextRefresh();
uint32_t SetNextRefresh(uint32_t low, uint32_t high);
uint32_t GetPageTimer();
uint32_t GetSectorTimer();
uint32_t GetRefreshInterval();
uint32_t GetStartTime(char* buffer, uint32_t size);
uint32_t HasStartTime();
// "VireonLog": a setting the agent only reads, default 0; non-zero opens
// the log switched on at start, for a support case.
constexpr const char* LOG_SETTING_VALUE = "VireonLog";
// "VireonWholeWrite": 1 from before a flash write of the agent's own until the
// part is verified. Read from the registry on each call.
constexpr const char* WHOLE_WRITE_MARK = "VireonWholeWrite";
uint32_t GetWholeWriteMark();
uint32_t SetWholeWriteMark(uint32_t value);
// A unit verified: the mark cleared and the next refresh index stored, in
// that order, and in one save where the store can make one.
uint32_t ClearWholeWriteMarkAndSetRefreshIndex(uint32_t index);
// "VireonWholeWriteScope": what the mark covers. 0 with the buffer zeroed
// when there is no value of that name; 1 when there is one, with its length
// in *length, or 0 there when it is no REG_BINARY of at most size bytes.
uint32_t GetWholeWriteScope(void* buffer, uint32_t size, uint32_t* length);
uint32_t SetWholeWriteScope(const void* data, uint32_t size);
