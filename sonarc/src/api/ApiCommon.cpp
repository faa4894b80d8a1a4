#include "api/ApiCommon.h"

const ApiWord ApiMessageType::REQUEST{0, "REQUEST"};
const ApiWord ApiMessageType::RESPONSE{1, "RESPONSE"};

const std::vector<ApiWord>& ApiMessageType::all() {
    static const std::vector<ApiWord> table{REQUEST, RESPONSE};
    return table;
}

const ApiOutcome ApiResult::OK{0, "OK", false};
const ApiOutcome ApiResult::ERROR{1, "ERROR", true};

const std::vector<ApiOutcome>& ApiResult::all() {
    static const std::vector<ApiOutcome> table{OK, ERROR};
    return table;
}

const ApiOutcome ApiResultCode::NONE{0, "", false};
const ApiOutcome ApiResultCode::OK{1, "OK", false};
const ApiOutcome ApiResultCode::NOT_READY{2, "NOT_READY", true};
const ApiOutcome ApiResultCode::NOT_FOUND{3, "NOT_FOUND", true};
const ApiOutcome ApiResultCode::INVALID_VALUE{4, "INVALID_VALUE", true};
const ApiOutcome ApiResultCode::UNSUPPORTED{5, "UNSUPPORTED", true};

const std::vector<ApiOutcome>& ApiResultCode::all() {
    static const std::vector<ApiOutcome> table{NONE, OK, NOT_READY, NOT_FOUND, INVALID_VALUE, UNSUPPORTED};
    return table;
}
