#pragma once
// The plug-in exports only its two factory entries; everything else stays hidden.
#define NEWAPI_API __attribute__((visibility("default")))
