#pragma once
// A fake I2C adapter in the device-call table of platform/board: it serves
// I2C_RDWR transfers of one or two messages to one target device at one
// address, NAKs every other address and can refuse transfers on demand.

#include <errno.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>

#include "support/BoardFakes.h"

namespace testsupport {

// What sits on the bus behind the adapter. A write message starts with the
// register address; a read message reads from where the last write pointed.
class I2cTarget {
public:
    virtual ~I2cTarget() = default;
    virtual void i2cWrite(const uint8_t* data, size_t size) = 0;
    virtual void i2cRead(uint8_t* data, size_t size) = 0;
};

class FakeI2cAdapter : public FakeBoardDevice {
public:
    FakeI2cAdapter(std::string devicePath, I2cTarget* target, uint16_t address = 0x29)
        : FakeBoardDevice(std::move(devicePath)), target_(target), address_(address) {}

    int ioctl(int, unsigned long request, void* arg) override {
        if (request != I2C_RDWR || !arg) {
            errno = ENOTTY;
            return -1;
        }
        ++transfers;
        if (refuse > 0) {
            --refuse;
            errno = EIO;
            return -1;
        }
        auto* data = static_cast<i2c_rdwr_ioctl_data*>(arg);
        if (data->nmsgs < 1 || data->nmsgs > 2) {
            errno = EINVAL;
            return -1;
        }
        for (uint32_t i = 0; i < data->nmsgs; ++i) {
            if (!target_ || data->msgs[i].addr != address_) {
                errno = ENXIO;
                return -1;
            }
        }
        for (uint32_t i = 0; i < data->nmsgs; ++i) {
            i2c_msg& m = data->msgs[i];
            if (m.flags & I2C_M_RD)
                target_->i2cRead(m.buf, m.len);
            else
                target_->i2cWrite(m.buf, m.len);
            bytes += m.len;
            ++messages;
        }
        return static_cast<int>(data->nmsgs);
    }

    // Transfers still to refuse (each counts as a transfer).
    int refuse = 0;
    long transfers = 0;
    long messages = 0;
    long bytes = 0;

private:
    I2cTarget* target_;
    uint16_t address_;
};

}  // namespace testsupport
