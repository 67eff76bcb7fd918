/*
 * Thin front end that passes the upgrade program's calls on to the dialog functions in basicui and
 * keeps no state of its own. Init opens the panel; the other calls draw on it or read a key from
 * it.
 */
#include "upgrader/UpgraderUi.h"

#include "platform/log/log.h"
#include "upgrader/display.h"
#include "upgrader/kpad.h"

// Both arguments are ignored. A negative result from opening the panel becomes -1.
int UpgraderUi::Init(const char*, const char*) {
    if (basicui::devctrl_open_lcd() < 0) {
        log_err("Unable to mmap framebuffer\n");
        return -1;
    }
    return 0;
}

// The result of the dialog call is dropped, so a refused one, such as a count of 0, still returns
// 0 here.
int UpgraderUi::ShowInfo(const char* const* lines, int count) {
    basicui::ShowInfo(lines, count);
    return 0;
}

int UpgraderUi::ShowProgress(int percentage) {
    return basicui::ShowProgress(percentage);
}

int UpgraderUi::ShowMessage(const char* text) {
    return basicui::ShowMessage(text);
}

int UpgraderUi::ShowUpgradingFailedInfo(const char* message, int code) {
    return basicui::ShowUpgradingFailedInfo(message, code);
}

int UpgraderUi::ShowUpgradingExtFailed() {
    return basicui::ShowUpgradingExtFailed();
}

int UpgraderUi::ShowUpgradingExtInfo(int count) {
    return basicui::ShowUpgradingExtInfo(count);
}

int UpgraderUi::ShowUpgradedExtInfo(int count) {
    return basicui::ShowUpgradedExtInfo(count);
}

int UpgraderUi::ShowUpgradingAutop2FailedInfoWithID(int code, int id) {
    return basicui::ShowUpgradingAutop2FailedInfoWithID(code, id);
}

int UpgraderUi::OpenUserSetting(basicui::UserSetting* record) {
    return basicui::OpenUserSetting(record);
}

int UpgraderUi::ReadKey() {
    return basicui::ReadKey();
}

int UpgraderUi::FillScreen(int set) {
    basicui::FillScreen(set);
    return 0;
}
