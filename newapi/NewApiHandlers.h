#pragma once
// The handlers a facade registers, in the order of the documented table.

#include <vector>

#include "newapi/INewApiHandler.h"

struct NewApiHandlerEntry {
    const char* (*target)();
    INewApiHandler* (*handler)();
};

const std::vector<NewApiHandlerEntry>& newApiHandlerList();
