#include "agent/refresh_engine.h"

#include "agent/agent_state.h"
#include "agent/message_guard.h"
#include "agent/verification.h"
#include "flash/dispatch.h"
#include "image/backup.h"
#include "image/eeprom_info.h"
#include "image/whole_write.h"
#include "log/log.h"
#include "platform/platform.h"
#include "settings/flash_health.h"
#include "settings/outcomes.h"
#include "settings/schedule.h"
#include "settings/settings.h"

namespace {

// Where a unit lies on the flash.
struct UnitRange {
    uint64_t offset;
    uint64_t length;
};

// What differs between a page step and a sector step.
struct UnitKind {
    const char* endOfPassLine;
    const char* stepLinePrefix;
    const char* failureLine;
    UnitWrite write;
    UnitRange (*range)(const FlashGeometry& geometry, uint32_t index);
};

uint32_t WriteOnePage(BoardContext* board, const uint8_t* image, uint32_t index) {
    return WriteFlashPage(board, image, index, 1);
}

UnitRange PageRange(const FlashGeometry& geometry, uint32_t index) {
    return UnitRange{static_cast<uint64_t>(geometry.pageSize) * index, geometry.pageSize};
}

UnitRange SectorRange(const FlashGeometry& geometry, uint32_t index) {
    return UnitRange{static_cast<uint64_t>(index) * SECTOR_SIZE, geometry.sectorSize};
}

constexpr UnitKind PAGE_UNIT = {
    "KTXVR: All pages have been written, wait for the next refresh all pages.",
    "KTXVR: Refresh page",
    "KTXVR: Refresh page #%d failed.",
    WriteOnePage,
    PageRange,
};

constexpr UnitKind SECTOR_UNIT = {
    "KTXVR: All sectors have been written, wait for the next refresh all sectors.",
    "KTXVR: Refresh sector",
    "KTXVR: Refresh sector #%d failed.",
    WriteFlashSector,
    SectorRange,
};

uint32_t StepPeriod(uint32_t flashKind) {
    if (flashKind == FLASH_KIND_PAGED) return GetPageTimer();
    if (flashKind == FLASH_KIND_SERIAL_A || flashKind == FLASH_KIND_SERIAL_B) return GetSectorTimer();
    return 0;
}

void SetRestartTimer(platform::WindowHandle window) {
    uint32_t delay = 0;
    GetNextRefreshDelay(&delay);
    SetAgentTimer(window, RESTART_TIMER_ID, delay);
}

// The restart timer's period is cut to the longest timer (24.8 days), and
// the clock may have been set back since it was set: a tick before the
// planned date only sets the timer again for what is left, so that no pass
// begins before its date.
void RestartWhenDue(platform::WindowHandle window) {
    if (NextRefreshIsDue() == 1) {
        RestartRefresh(window);
        return;
    }
    LogMessage("KTXVR: The restart timer ended before the next refresh date, wait for the rest.");
    SetRestartTimer(window);
}

void KillBothTimers(platform::WindowHandle window) {
    KillAgentTimer(window, RESTART_TIMER_ID);
    KillAgentTimer(window, STEP_TIMER_ID);
}

bool FlashHoldsImage(const UnitRange& range, uint32_t* lostBits) {
    AgentState& state = gAgentState;
    // Ranges a write would refuse are left to that write.
    if (range.length == 0 || range.offset + range.length > MAX_FLASH_SIZE) return true;
    return FlashStillHolds(&state.board, state.ImageBuffer, static_cast<uint32_t>(range.offset),
                           static_cast<uint32_t>(range.length), lostBits) == 1;
}

// The programming tool writes the flash while its mutex is held, and may have
// come and gone between two ticks: either way the image in memory is no
// longer the one to write back, so nothing is written while the flash holds a
// BIOS other than the image. The agent then closes, as its start-up does, and
// its next start takes the flash as it finds it. A range that differs only
// by bits now set, or while the flash's BIOS fails its checks, has lost bits
// since the start: mending that is what the refresh is for, so the write goes
// ahead. A single unit that only lost bits is told from another BIOS by the
// areas that name a BIOS; anything else by the whole part. The unknown range
// is a unit whose write has just failed, which holds neither. lostBits, when
// given, gets the bits the ranges lost, counted from the same read.
bool FlashLeftToTheTool(platform::WindowHandle window, const UnitRange* ranges, uint32_t count,
                        UnitRange unknown, uint32_t* lostBits = nullptr) {
    AgentState& state = gAgentState;
    bool changed = false;
    if (IsProgrammingToolRunning() == 1) {
        LogMessage("KTXVR: Corvash is running, Vireon will close");
        changed = true;
    }
    for (uint32_t i = 0; i < count && !changed; ++i) {
        uint32_t lost = 0;
        bool holds = FlashHoldsImage(ranges[i], &lost);
        if (lostBits != nullptr) *lostBits = lost;
        if (holds) continue;
        // One unit that only lost bits, in a part that still names the image
        // as its BIOS, is weak cells: the part is not read whole for it.
        bool unitLostBits = count == 1 && lost != 0 &&
                            FlashShowsImageIdentity(&state.board, state.ImageBuffer) == 1;
        if (unitLostBits || FlashHoldsAnotherBios(&state.board, state.ImageBuffer,
                                                  static_cast<uint32_t>(unknown.offset),
                                                  static_cast<uint32_t>(unknown.length)) == 0) {
            LogMessage("KTXVR: The flash has lost bits of the image read at start, write them again.");
            break;
        }
        LogMessage("KTXVR: The flash no longer holds the image read at start, Vireon will close");
        changed = true;
    }
    if (!changed) return false;
    // The flash is the tool's now: a next start must not write the backup
    // over it for a unit of ours that failed.
    SetWholeWriteMark(0);
    KillBothTimers(window);
    CloseAgentWindow(window);
    return true;
}

// A unit over the range of an interrupted write that the start set aside
// holds what the cut left there, not bits the part lost.
bool OverlapsInterruptedWrite(const UnitRange& range) {
    const AgentState& state = gAgentState;
    uint64_t end = static_cast<uint64_t>(state.interruptedOffset) + state.interruptedLength;
    return state.interruptedLength != 0 && range.offset < end && state.interruptedOffset < range.offset + range.length;
}

// Once a unit up to the range's end is written, the range holds the image.
void PassInterruptedWrite(uint64_t writtenEnd) {
    AgentState& state = gAgentState;
    if (writtenEnd >= static_cast<uint64_t>(state.interruptedOffset) + state.interruptedLength)
        state.interruptedLength = 0;
}

// A write of the flash goes ahead only when the backup on disk could undo
// it: the backup holds the very image written. A full disk or a failed
// backup write leaves the flash as it is, and the agent closes.
bool NoBackupOnDisk(platform::WindowHandle window) {
    AgentState& state = gAgentState;
    if (BackupHoldsImage(&state.board, state.ImageBuffer) == 1) return false;
    LogMessage("KTXVR: The backup file does not hold the BIOS to be written, the flash is not refreshed.");
    RecordStartOutcome(OUTCOME_NO_BACKUP);
    KillBothTimers(window);
    CloseAgentWindow(window);
    return true;
}

uint32_t RefreshNextUnit(platform::WindowHandle window, uint32_t count, const UnitKind& unit) {
    AgentState& state = gAgentState;
    uint32_t index = GetRefreshIndex();
    if (index >= count) {
        LogMessage(unit.endOfPassLine);
        KillAgentTimer(window, STEP_TIMER_ID);
        SetRestartTimer(window);
        return 1;
    }

    platform::SystemTime now = {};
    platform::Clock().GetLocalTime(&now);
    LogFormatted("%s #%.3d - %.2d/%.2d/%.2d - %.2d:%.2d:%.2d.%.3d", unit.stepLinePrefix, index, now.wMonth, now.wDay,
                 now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);

    UnitRange range = unit.range(state.board.geometry, index);
    uint32_t lostBits = 0;
    if (FlashLeftToTheTool(window, &range, 1, UnitRange{0, 0}, &lostBits)) return 0;
    if (NoBackupOnDisk(window)) return 0;
    // Counted once the unit is written: a unit left unwritten is read, and
    // counted, again by the next start.
    if (OverlapsInterruptedWrite(range)) lostBits = 0;
    RecordUnitLostBits(index, lostBits);
    if (WriteMarkedUnit(unit.write, &state.board, state.ImageBuffer, index, static_cast<uint32_t>(range.offset),
                        static_cast<uint32_t>(range.length)) != 0) {
        PassInterruptedWrite(range.offset + range.length);
        // The next pass is planned before the last index is stored, so a stop
        // between the two still finds a date for the next pass.
        if (index == count - 1) UpdateNextRefreshDate();
        ClearWholeWriteMarkAndSetRefreshIndex(index + 1);
        if (index == count - 1) RecordPassCompleted(count);
        return 1;
    }

    LogFormatted(unit.failureLine, index);
    LogMessage("KTXVR: Kill refresh a page timer.");
    KillAgentTimer(window, STEP_TIMER_ID);
    // The failed unit's bytes are unknown now; the rest of the part must still
    // hold the image before the whole image goes over it.
    uint64_t unitEnd = range.offset + range.length;
    uint64_t totalSize = state.board.geometry.totalSize;
    const UnitRange around[2] = {{0, range.offset}, {unitEnd, totalSize > unitEnd ? totalSize - unitEnd : 0}};
    if (FlashLeftToTheTool(window, around, 2, range)) return 0;
    if (NoBackupOnDisk(window)) return 0;
    if (WriteWholeImage(&state.board, state.ImageBuffer) != 0) {
        PassInterruptedWrite(totalSize);
        LogMessage("KTXVR: Full refresh succeeded.");
        LogMessage("KTXVR: Start automatic refresh.");
        UpdateNextRefreshDate();
        RecordPassCompleted(count);
        SetRestartTimer(window);
        return 0;
    }
    LogMessage("KTXVR: Full refresh failed.");
    RecordStartOutcome(OUTCOME_REWRITE_FAILED);
    CloseAgentWindow(window);
    return 0;
}

}  // namespace

intptr_t AgentWndProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
        case platform::WM_CREATE:
            return OnCreate(window);
        // Another program may post to the window: a close the agent did not
        // ask for and a tick of a timer that is not due do nothing.
        case platform::WM_CLOSE:
            if (!CloseWasAsked()) return 0;
            EndForgedBurst(true);
            return OnClose(window);
        case platform::WM_TIMER:
            if (!TimerTickIsDue(wParam)) return 0;
            EndForgedBurst(false);
            return OnTimer(window, wParam);
        case AGENT_NOTIFY_MESSAGE:
            EndForgedBurst(false);
            return OnNotify(window, lParam);
        default:
            return platform::Windows().DefWindowProc(window, message, wParam, lParam);
    }
}

uint32_t StartRefreshTimer(platform::WindowHandle window) {
    AgentState& state = gAgentState;
    if (UpdateBackupIfChanged(&state.board, state.ImageBuffer) != 0) {
        LogMessage("KTXVR: Backup file have been updated, force a full refresh.");
        SetRefreshIndex(0);
    }
    uint32_t period = StepPeriod(state.board.geometry.flashKind);
    if (SetAgentTimer(window, STEP_TIMER_ID, period) != 0) {
        LogMessage("KTXVR: Refresh a page timer successfully set.");
        RecordUnitCount(state.board.geometry.totalSize == SECTOR_MODE_SIZE ? state.board.geometry.sectorCount
                                                                             : state.board.geometry.pageCount);
        return 1;
    }
    LogMessage("KTXVR: Refresh a page timer set failed, abort hidden window creation.");
    return 0;
}

uint32_t OnTimer(platform::WindowHandle window, uintptr_t timerId) {
    const FlashGeometry& geometry = gAgentState.board.geometry;
    if (timerId == RESTART_TIMER_ID) {
        RestartWhenDue(window);
    } else if (timerId == STEP_TIMER_ID) {
        if (geometry.totalSize == SECTOR_MODE_SIZE) {
            RefreshNextSector(window, geometry.sectorCount);
        } else {
            RefreshNextPage(window, geometry.pageCount);
        }
    }
    return 0;
}

uint32_t RefreshNextPage(platform::WindowHandle window, uint32_t count) {
    return RefreshNextUnit(window, count, PAGE_UNIT);
}

uint32_t RefreshNextSector(platform::WindowHandle window, uint32_t count) {
    return RefreshNextUnit(window, count, SECTOR_UNIT);
}

uint32_t RestartRefresh(platform::WindowHandle window) {
    LogDatedLine("KTXVR: Vireon restart refresh all pages message received on");
    KillBothTimers(window);
    SetRefreshIndex(0);
    StartRefreshTimer(window);
    return 1;
}

uint32_t OnNotify(platform::WindowHandle window, intptr_t code) {
    if (code == NOTIFY_VIREON_START) {
        LogMessage("KTXVR: Notify Msg: NOTIFY_VIREON_START.");
        RecordRefreshPaused(0);
        StartRefreshTimer(window);
        return 1;
    }
    if (code == NOTIFY_VIREON_STOP) {
        LogMessage("KTXVR: Notify Msg: NOTIFY_VIREON_STOP.");
        KillBothTimers(window);
        RecordRefreshPaused(1);
        return 1;
    }
    return 0;
}

uint32_t OnClose(platform::WindowHandle window) {
    LogMessage("KTXVR: Hidden window has received a WM_CLOSE message, kill timers and quit.");
    KillBothTimers(window);
    platform::Windows().PostQuitMessage(0);
    return 0;
}
