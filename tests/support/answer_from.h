// A simulated reader's responder made of models: each request goes to the models in turn,
// and the first that knows it answers; a request none of them knows goes unanswered.
#pragma once
#include <optional>

#include "sim/reader.h"

namespace testlib {

// The models must outlive the reader that calls the responder.
template <class... Models>
sim::Reader::Responder AnswerFrom(Models&... models) {
  return [&models...](const sim::Request& r) {
    std::optional<sim::Reaction> answer;
    static_cast<void>(((answer = models.Handle(r)) || ...));
    return answer ? *answer : sim::Reaction{};
  };
}

}  // namespace testlib
