#pragma once

#include "common/Action.h"

/// "FLUSH_EVENTS": drops the queued event audio and stops the one playing.
class FlushEventsAction : public Action {
public:
    FlushEventsAction();

    Poco::JSON::Object::Ptr toJson() const override;
    /// Throws while the player does not exist.
    void execute() override;
};
