#pragma once
// The upgrade program's front end to the dialog library.

#include "upgrader/basicUI.h"

class UpgraderUi {
public:
    int Init(const char* programName, const char* packagePath);
    int ShowInfo(const char* const* lines, int count);
    int ShowProgress(int percentage);
    int ShowMessage(const char* text);
    int ShowUpgradingFailedInfo(const char* message, int code);
    int ShowUpgradingExtFailed();
    int ShowUpgradingExtInfo(int count);
    int ShowUpgradedExtInfo(int count);
    int ShowUpgradingAutop2FailedInfoWithID(int code, int id);
    int OpenUserSetting(basicui::UserSetting* record);
    int ReadKey();
    // Sets (non-zero) or clears every pixel, then shows the screen.
    int FillScreen(int set);
};
