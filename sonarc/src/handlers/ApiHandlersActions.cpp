// The portal's EXECUTE_ACTIONS: actions to run now, on the executor.
#include "handlers/ApiHandlers.h"

#include "common/ExceptionText.h"
#include "player/SettingsQueue.h"
#include "schedule/ActionFactory.h"
#include "schedule/SetParameterAction.h"

#include "Exception.h"
#include "JsonUtil.h"
#include "QuotedText.h"
#include "ScheduledExecutor.h"

#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

/// An action with its position in the message.
using IndexedAction = std::pair<std::size_t, std::shared_ptr<Action>>;

/// One task for the whole message, so that its actions run one after the
/// other in the message's order (a flush never overtakes what came before it).
/// A message that sets a parameter runs in its turn on the settings queue,
/// its settings applied there in place; any other on the executor.
void queueInOrder(const Services& services, const std::string& messageId, std::vector<IndexedAction> actions) {
    if (actions.empty()) {
        return;
    }
    const bool changesSettings = std::any_of(actions.begin(), actions.end(), [](const IndexedAction& entry) {
        return dynamic_cast<const SetParameterAction*>(entry.second.get()) != nullptr;
    });
    auto task = [messageId, actions = std::move(actions)] {
        for (const IndexedAction& entry : actions) {
            try {
                if (const auto* setting = dynamic_cast<const SetParameterAction*>(entry.second.get())) {
                    setting->apply();
                } else {
                    entry.second->execute();
                }
            } catch (const std::exception& e) {
                poco_error_f3(Poco::Logger::get("api"), "action %z of msgId='%s' failed: %s", entry.first,
                              vela::quotedText(messageId), vela::quotedText(exceptionText(e)));
            }
        }
    };
    if (changesSettings) {
        services.settingsQueue().add(std::move(task), "execute-actions");
    } else {
        services.executor().enqueue(std::move(task), "execute-actions");
    }
}

} // namespace

ApiAnswer handleExecuteActions(const Services& services, const ApiRequest& request) {
    Poco::Logger& log = Poco::Logger::get("api");
    const std::string field = "actions";
    std::size_t index = 0;
    std::vector<IndexedAction> actions;
    std::string text;
    try {
        const Poco::JSON::Object::Ptr data = request->getData();
        const Poco::JSON::Array::Ptr array = data->getArray("actions");
        const std::size_t count = array->size();
        for (; index < count; ++index) {
            const Poco::JSON::Object::Ptr element = array->getObject(static_cast<unsigned>(index));
            std::shared_ptr<Action> action = ActionFactory::create(services, element);
            if (log.information()) {
                poco_information_f2(log, "invoke EXECUTE_ACTIONS msgId='%s':\n%s\n\n",
                                    vela::quotedText(request->getId()),
                                    vela::quotedText(vela::jsonToString(element, 0)));
            }
            if (!action) {
                poco_warning_f1(log, "null action at index %z. skipping...", index);
                continue;
            }
            actions.emplace_back(index, std::move(action));
        }
    } catch (const Poco::Exception& e) {
        text = Poco::format("error processing EXECUTE_ACTIONS. field=%s triggerIdx=%z exName='%s' code=%d msg='%s'",
                            field, index, std::string(e.name()), e.code(), e.message());
    } catch (const std::exception& e) {
        text = Poco::format("error processing EXECUTE_ACTIONS. field=%s triggerIdx=%z what='%s'", field, index,
                            std::string(e.what()));
    }
    // What was read before a failure still runs.
    queueInOrder(services, request->getId(), std::move(actions));
    if (!text.empty()) {
        poco_error(log, vela::quotedText(text));
        return std::make_shared<ApiResponseBuilder>(request, ApiResult::ERROR, text, ApiResultCode::INVALID_VALUE);
    }
    return std::make_shared<ApiResponseBuilder>(request, ApiResult::OK, "");
}
