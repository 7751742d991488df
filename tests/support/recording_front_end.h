// A front end that keeps every message a job shows, in order, for a test to
// look through once the job has ended.
#pragma once

#include <vector>

#include "app/jobs.h"

namespace orrelin {

class RecordingFrontEnd : public JobFrontEnd {
 public:
  void Show(const JobMessage& message) override { messages.push_back(message); }
  std::vector<JobMessage> messages;
};

}  // namespace orrelin
