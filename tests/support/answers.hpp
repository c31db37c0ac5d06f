#pragma once

// The answers and error reports a timeline sends, collected where a test can read them: what
// the service's event loop would publish on the app response topic.

#include <cstddef>
#include <memory>
#include <utility>

#include "base/chan.hpp"
#include "korakit/message.hpp"

namespace testsupport {

using Answers = std::shared_ptr<base::Chan<korakit::KoraMessage>>;

/// Points `timeline`'s answer sink at a new queue and returns it. A full queue fails the test
/// that reads it short, so make it as large as the test needs.
template <typename Timeline>
Answers CollectAnswers(Timeline& timeline, std::size_t capacity = 1000) {
  auto answers = std::make_shared<base::Chan<korakit::KoraMessage>>(capacity);
  timeline.SetAnswerSink([answers](korakit::KoraMessage m) { answers->try_send(std::move(m)); });
  return answers;
}

}  // namespace testsupport
