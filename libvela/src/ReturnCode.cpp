#include "ReturnCode.h"

#include <new>

namespace vela {
namespace {

constexpr int kCount = 12;

// Raw storage: the references below bind to it at compile time; the objects
// are built by the first ReturnCodeInit and destroyed by the last one.
union Slot {
    constexpr Slot() : unused() {}
    ~Slot() {}
    char unused;
    ReturnCode value;
};

Slot slots[kCount];
int initCount = 0; // zero-initialised before any dynamic initialisation

struct Definition {
    std::int32_t code;
    const char* text;
};

constexpr Definition kDefinitions[kCount] = {
    {0, "OK"},          {1, "Bad Value"},  {2, "Not Found"},       {3, "Invalid State"},
    {4, "Time out"},    {5, "I/O Error"},  {6, "Unsupported"},     {7, "End Of File"},
    {8, "Would Block"}, {9, "PIPE Error"}, {10, "Already Exists"}, {11, "Not Ready"},
};

} // namespace

const ReturnCode& ReturnCode::OK = slots[0].value;
const ReturnCode& ReturnCode::E_BADVAL = slots[1].value;
const ReturnCode& ReturnCode::E_NOTFOUND = slots[2].value;
const ReturnCode& ReturnCode::E_BADSTATE = slots[3].value;
const ReturnCode& ReturnCode::E_TIMEOUT = slots[4].value;
const ReturnCode& ReturnCode::E_IO = slots[5].value;
const ReturnCode& ReturnCode::E_UNSUPPORTED = slots[6].value;
const ReturnCode& ReturnCode::E_EOF = slots[7].value;
const ReturnCode& ReturnCode::E_WOULDBLOCK = slots[8].value;
const ReturnCode& ReturnCode::E_PIPE = slots[9].value;
const ReturnCode& ReturnCode::E_EXISTS = slots[10].value;
const ReturnCode& ReturnCode::E_NOTREADY = slots[11].value;

namespace detail {

// Static initialisation runs on one thread, so a plain counter suffices.
ReturnCodeInit::ReturnCodeInit() {
    if (initCount++ == 0) {
        for (int i = 0; i < kCount; ++i) {
            new (&slots[i].value) ReturnCode{kDefinitions[i].code, i == 0, kDefinitions[i].text};
        }
    }
}

ReturnCodeInit::~ReturnCodeInit() {
    if (--initCount == 0) {
        for (int i = kCount - 1; i >= 0; --i) {
            slots[i].value.~ReturnCode();
        }
    }
}

} // namespace detail
} // namespace vela
