// The firmware upgrade program. Its name chooses the mode:
//   /app/bin/upgrader_load PACKAGE   copy PACKAGE into the shared segment, reboot
//   /tmp/upgradetool [PACKAGE]       started by an older upgrader on the same package
//   anything else [PACKAGE]          install PACKAGE, or the segment's package

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "upgrader/LedSetup.h"
#include "upgrader/UpgraderControl.h"

int main(int argc, char** argv) {
    // Log lines and the libraries' own prints stay in order in a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A status receiver that hangs up must not end the upgrade half way.
    signal(SIGPIPE, SIG_IGN);
#ifndef UPGRADER_DEVICE_BUILD
    const char* root = getenv("DEVICE_ROOT");
    struct stat st;
    if (!root || !*root || stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "upgrader: DEVICE_ROOT must name an existing directory to stand in for the device\n");
        return 2;
    }
#endif
    SetUpLeds();
    UpgraderControl::GetInstance()->Run(argc > 0 && argv[0] ? argv[0] : "", argc > 1 ? argv[1] : nullptr);
    // The LED thread may still run: leave without tearing anything down.
    fflush(nullptr);
    _exit(0);
}
