/*
 * Keeps marked classes exported even when the build hides symbols by default.
 */
#pragma once

#define DOOR_SCHEDULE_API __attribute__((visibility("default")))
