#include "newapi/handlers/RequestShares.h"

ParamShares requestShares(const std::string& target, const std::string& action) {
    (void)target;
    (void)action;
    return ParamShares();
}
