#pragma once

#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// On a holiday of the user only holiday-exempt relays stay open, unless a
// partial-day holiday's window of normal access holds now.
class HolidayCheckProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "HolidayCheck"; }

    // today "YYYY-MM-DD", nowTime "HH:MM:SS", both local time.
    static bool holidayCoversDay(const HolidayData& holiday, const std::string& today);
    static bool isInWindow(const std::string& window, const std::string& nowTime);
};

}  // namespace processors
}  // namespace auth_engine
