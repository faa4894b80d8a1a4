/*
 * Keeps the concrete board class out of the callers' includes.
 */
#include "platform/Device.h"

#include "platform/KorvelTavo9Device.h"

Device::~Device() = default;

std::unique_ptr<Device> createDevice() {
    return std::make_unique<KorvelTavo9Device>();
}
