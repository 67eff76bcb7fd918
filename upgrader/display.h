#pragma once
// The dialog library's link to the LCD panel and the front-panel misc device.
// Kept in their own namespace: the names follow the board-control library's
// pattern but must never meet its symbols in the static link.

#include <cstdint>

namespace basicui {

int devctrl_open_lcd();
int devctrl_close_lcd();
// Writes the whole frame to the panel's frame buffer at offset 0.
int display_write_frame(const uint8_t* frame, int size);
// Asks the panel driver to show the frame buffer.
int display_refresh();
int devctrl_get_led();
int devctrl_set_led(int* value);
int devctrl_get_bklight();
int devctrl_set_bklight(int value);
int devctrl_set_lcd_power(int on);

}  // namespace basicui
