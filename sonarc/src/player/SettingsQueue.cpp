#include "player/SettingsQueue.h"

#include <utility>

SettingsQueue::SettingsQueue(InOrderJobs::ExecutorSource executor) : jobs(std::move(executor), "api") {}

void SettingsQueue::add(InOrderJobs::Job job, const std::string& name) {
    jobs.add(std::move(job), name);
}
