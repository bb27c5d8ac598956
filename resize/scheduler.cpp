#include "resize/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "imaging/file.h"
#include "imaging/io.h"
#include "imaging/limits.h"
#include "imaging/parallel.h"
#include "resize/rules.h"

namespace ornavel {
namespace {

// What a file goes by (imaging/file.h): two jobs that share a name may
// read or write one file.
void add_names(const std::string& path, std::vector<std::string>& names) {
  for (std::string& name : imaging::file_names(path)) names.push_back(std::move(name));
}

}  // namespace

class Scheduler {
 public:
  Scheduler(const std::vector<std::string>& paths, std::int64_t target_w, bool add_suffix)
      : target_w_(target_w), add_suffix_(add_suffix), jobs_(paths.size()) {
    // Each job waits for the last job before it that shares a name with it;
    // that one waits for those before it, so all of them keep drop order.
    std::map<std::string, std::size_t> last_with;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      Job& job = jobs_[i];
      job.path = paths[i];
      std::vector<std::string> names;
      add_names(job.path, names);
      add_names(output_path(job.path, add_suffix), names);
      for (const std::string& name : names) {
        const auto [at, fresh] = last_with.try_emplace(name, i);
        if (!fresh && at->second != i) {
          job.after.push_back(at->second);
          at->second = i;
        }
      }
    }
  }

  // No job starts any more; each one under way is waited for.
  ~Scheduler() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (Job& job : jobs_) job.task.reset();
  }

  void start() {
    std::lock_guard lock(mutex_);
    start_ready_jobs();
  }

  const std::string& path(std::size_t i) const { return jobs_[i].path; }

  // The job's task is waited for, not only its outcome: a task that no
  // worker has taken runs here, so the batch goes on when the pool has no
  // threads at all. While the job has not started, the first job under way
  // is waited for in its place, since the job starts only once earlier jobs
  // are done. Waiting here holds no turn and no memory, so a job run here
  // waits only for jobs that are running elsewhere.
  JobOutcome wait(std::size_t i) {
    std::unique_lock lock(mutex_);
    while (jobs_[i].stage != Stage::done) {
      std::size_t k = i;
      if (jobs_[i].stage == Stage::waiting) {
        k = 0;
        while (jobs_[k].stage != Stage::running) ++k;
      }
      lock.unlock();
      jobs_[k].task->wait();
      lock.lock();
    }
    return std::move(jobs_[i].outcome);
  }

 private:
  enum class Stage { waiting, running, done };
  struct Job {
    std::string path;
    std::vector<std::size_t> after;  // earlier jobs it conflicts with
    Stage stage = Stage::waiting;
    JobOutcome outcome;
    std::optional<imaging::Task> task;
  };

  // In drop order, every waiting job whose conflicts are done, while the
  // cores allow. Called under the lock.
  void start_ready_jobs() {
    const int most = imaging::core_count();
    while (first_waiting_ < jobs_.size() && jobs_[first_waiting_].stage != Stage::waiting) ++first_waiting_;
    for (std::size_t i = first_waiting_; i < jobs_.size() && running_ < most && !stopping_; ++i) {
      Job& job = jobs_[i];
      if (job.stage != Stage::waiting) continue;
      if (!std::all_of(job.after.begin(), job.after.end(), [&](std::size_t k) { return jobs_[k].stage == Stage::done; })) {
        continue;
      }
      job.stage = Stage::running;
      ++running_;
      job.task.emplace([this, i] { work(i); });
    }
  }

  // A job's memory is taken before its decoder holds anything: the most
  // that opening can hold (opening_bytes) before the file is opened, then,
  // once the header tells, the job's whole estimate in its place. Jobs open
  // one at a time, in the order they ask, and each waits only for memory
  // that running jobs give back, so no two half-opened jobs wait for each
  // other.
  void work(std::size_t i) {
    imaging::stall();
    JobOutcome outcome;
    std::uint64_t held = 0;
    bool stopped;
    {
      std::lock_guard lock(mutex_);
      stopped = stopping_;
    }
    if (!stopped) try {
      std::optional<ScaleJob> job;
      // Read from the file before the lock is taken.
      const std::uint64_t opening = imaging::opening_bytes(jobs_[i].path);
      {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        changed_.wait(lock, [&] { return ticket == serving_; });
        const auto next_turn = [&] {
          ++serving_;
          changed_.notify_all();
        };
        try {
          resize_memory(lock, held, opening);
          lock.unlock();
          job.emplace(jobs_[i].path, target_w_, add_suffix_);
          lock.lock();
          resize_memory(lock, held, job->peak_bytes());
        } catch (...) {
          if (!lock.owns_lock()) lock.lock();
          next_turn();
          throw;
        }
        next_turn();
      }
      outcome.result = job->run();
    } catch (...) {
      outcome.error = std::current_exception();
    }
    imaging::stall();
    std::lock_guard lock(mutex_);
    in_use_ -= held;
    jobs_[i].outcome = std::move(outcome);
    jobs_[i].stage = Stage::done;
    --running_;
    start_ready_jobs();
    // Under the lock: the scheduler may go as soon as its last job is seen
    // done.
    changed_.notify_all();
  }

  // Makes what a job holds `bytes` instead of `held`, waiting until they
  // fit beside what the other jobs hold, or until no other job holds any
  // (a job over the whole budget runs alone). Called under the lock.
  void resize_memory(std::unique_lock<std::mutex>& lock, std::uint64_t& held, std::uint64_t bytes) {
    const std::uint64_t budget = imaging::job_memory_budget();
    changed_.wait(lock, [&] { return in_use_ == held || in_use_ - held + bytes <= budget; });
    in_use_ = in_use_ - held + bytes;
    held = bytes;
    changed_.notify_all();
  }

  const std::int64_t target_w_;
  const bool add_suffix_;
  std::vector<Job> jobs_;
  std::mutex mutex_;
  // A job finished, memory was given back, or the turn to open passed:
  // every waiter looks again.
  std::condition_variable changed_;
  std::size_t first_waiting_ = 0;
  int running_ = 0;
  bool stopping_ = false;
  std::uint64_t in_use_ = 0;  // bytes the running jobs hold, by their estimates
  std::uint64_t next_ticket_ = 0, serving_ = 0;  // the turns to open, in the order asked
};

JobHandle::JobHandle(std::shared_ptr<Scheduler> scheduler, std::size_t index)
    : scheduler_(std::move(scheduler)), index_(index) {}

const std::string& JobHandle::path() const { return scheduler_->path(index_); }

JobOutcome JobHandle::wait() { return scheduler_->wait(index_); }

std::vector<JobHandle> run_jobs(const std::vector<std::string>& paths, std::int64_t target_w, bool add_suffix) {
  const auto scheduler = std::make_shared<Scheduler>(paths, target_w, add_suffix);
  scheduler->start();
  std::vector<JobHandle> handles;
  handles.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) handles.push_back(JobHandle(scheduler, i));
  return handles;
}

}  // namespace ornavel
