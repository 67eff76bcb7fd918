#pragma once
// What the handler of each target and action builds from its parameters
// beyond their values, so that the request's memory bound counts it before
// any handler runs.

#include <string>

#include "newapi/JsonBridge.h"

ParamShares requestShares(const std::string& target, const std::string& action);
