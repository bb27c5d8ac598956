#include "resize/scheduler.h"

#include <algorithm>
#include <deque>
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

  // No job starts any more, nor goes on to its next step; each step under
  // way is waited for. No task is added once stopping_ is set.
  ~Scheduler() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    tasks_.clear();
  }

  void start() {
    std::lock_guard lock(mutex_);
    start_what_can_start();
  }

  const std::string& path(std::size_t i) const { return jobs_[i].path; }

  // A task is waited for, not only the outcome: a task that no worker has
  // taken runs here, so the batch goes on when the pool has no threads at
  // all. While the job has no step under way, the first job that has one
  // is waited for in its place: whatever the job waits for (an earlier
  // job, a core, the turn to open or memory) is held by jobs with steps
  // under way, or by jobs that wait for those.
  JobOutcome wait(std::size_t i) {
    std::unique_lock lock(mutex_);
    while (jobs_[i].stage != Stage::done) {
      std::size_t k = i;
      if (!jobs_[i].task) {
        k = 0;
        while (!jobs_[k].task) ++k;
      }
      imaging::Task* const task = jobs_[k].task;
      lock.unlock();
      task->wait();
      lock.lock();
    }
    return std::move(jobs_[i].outcome);
  }

 private:
  // A job goes through these in order. Only while sizing, opening or
  // running does it have a step under way, as a task of the pool; in the
  // other stages it waits, and holds no worker.
  enum class Stage {
    waiting,  // for the earlier jobs it conflicts with, or for a core
    sizing,   // reads what opening the file can hold
    asking,   // for the turn to open, and the memory that opening can hold
    opening,  // opens the file and reads its header, holding the turn
    growing,  // for the memory of its whole estimate, holding the turn
    running,
    done
  };
  struct Job {
    std::string path;
    std::vector<std::size_t> after;  // earlier jobs it conflicts with
    Stage stage = Stage::waiting;
    std::uint64_t held = 0;    // the memory taken for it, by its estimates
    std::uint64_t wanted = 0;  // what its next step needs
    std::optional<ScaleJob> scale;
    imaging::Task* task = nullptr;  // its step under way, if it has one
    JobOutcome outcome;
  };

  // Starts, in the pool, what can go on now: the job holding the turn once
  // its whole estimate fits, passing the turn on; the first job that asked
  // for the turn, once the memory for opening it fits; and, in drop order,
  // each waiting job whose conflicts are done, while fewer than
  // core_count() jobs are under way. Jobs open one at a time and take the
  // memory for opening before it, so no two half-opened jobs wait for each
  // other: the one half-opened job waits only for memory that running jobs
  // give back. Called under the lock by whatever gives memory back or
  // passes the turn on. When `self`, the job whose step just ended, can go
  // on at once, its next step gets no task of its own and the function
  // returns true: the ended step's task goes on with it. Queued, it would
  // wait behind the running jobs' bands and pieces while its core idled.
  bool start_what_can_start(std::optional<std::size_t> self = std::nullopt) {
    if (stopping_) return false;
    bool goes_on = false;
    if (turn_ && jobs_[*turn_].stage == Stage::growing && take_wanted(jobs_[*turn_])) {
      goes_on |= start_step(*turn_, Stage::running, self);
      turn_.reset();
    }
    if (!turn_ && !asking_.empty() && take_wanted(jobs_[asking_.front()])) {
      turn_ = asking_.front();
      asking_.pop_front();
      goes_on |= start_step(*turn_, Stage::opening, self);
    }
    const int most = imaging::core_count();
    while (first_waiting_ < jobs_.size() && jobs_[first_waiting_].stage != Stage::waiting) ++first_waiting_;
    for (std::size_t i = first_waiting_; i < jobs_.size() && under_way_ < most; ++i) {
      const Job& job = jobs_[i];
      if (job.stage != Stage::waiting) continue;
      if (!std::all_of(job.after.begin(), job.after.end(), [&](std::size_t k) { return jobs_[k].stage == Stage::done; })) {
        continue;
      }
      ++under_way_;
      start_step(i, Stage::sizing, self);
    }
    return goes_on;
  }

  // Makes the memory a job holds what it wants, if that fits beside what
  // the other jobs hold, or if no other job holds any (a job over the
  // whole budget runs alone).
  bool take_wanted(Job& job) {
    const std::uint64_t others = in_use_ - job.held;
    if (others != 0 && others + job.wanted > imaging::job_memory_budget()) return false;
    in_use_ = others + job.wanted;
    job.held = job.wanted;
    return true;
  }

  // Returns true, starting no task, when the step is self's.
  bool start_step(std::size_t i, Stage stage, std::optional<std::size_t> self) {
    jobs_[i].stage = stage;
    if (i == self) return true;
    jobs_[i].task = &tasks_.emplace_back([this, i] {
      while (step(i)) continue;
    });
    return false;
  }

  // The step that the job's stage names. A job's memory is taken before its
  // decoder holds anything: the most that opening can hold (opening_bytes)
  // before the file is opened, then, once the header tells, the job's whole
  // estimate in its place. start_what_can_start takes each once it fits;
  // until then the job waits without a step under way. Returns true when
  // the job's next step can go on at once, here.
  bool step(std::size_t i) {
    imaging::stall();
    Job& job = jobs_[i];
    Stage stage;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      stage = job.stage;
    }
    JobOutcome outcome;
    std::uint64_t wanted = 0;
    try {
      if (stage == Stage::sizing) {
        wanted = imaging::opening_bytes(job.path);
      } else if (stage == Stage::opening) {
        job.scale.emplace(job.path, target_w_, add_suffix_);
        wanted = job.scale->peak_bytes();
      } else {
        outcome.result = job.scale->run();
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    const bool finished = stage == Stage::running || outcome.error;
    // What the job holds is gone before its memory is given back.
    if (finished) job.scale.reset();
    imaging::stall();
    std::lock_guard lock(mutex_);
    if (finished) {
      in_use_ -= job.held;
      job.held = 0;
      job.outcome = std::move(outcome);
      job.stage = Stage::done;
      --under_way_;
      if (turn_ == i) turn_.reset();
    } else if (stage == Stage::sizing) {
      job.wanted = wanted;
      job.stage = Stage::asking;
      asking_.push_back(i);
    } else {
      job.wanted = wanted;
      job.stage = Stage::growing;
    }
    // A finished job is never started again, so its task ends here.
    const bool goes_on = start_what_can_start(i);
    if (!goes_on) job.task = nullptr;
    return goes_on;
  }

  const std::int64_t target_w_;
  const bool add_suffix_;
  std::vector<Job> jobs_;
  std::mutex mutex_;
  std::size_t first_waiting_ = 0;
  int under_way_ = 0;  // jobs past waiting and not done
  bool stopping_ = false;
  std::uint64_t in_use_ = 0;  // bytes the jobs hold, by their estimates
  std::deque<std::size_t> asking_;  // the jobs asking for the turn to open, in the order they asked
  std::optional<std::size_t> turn_;  // the job that holds the turn, from opening until its estimate is taken
  // Every step started, in the order started; a deque, so that a task stays
  // where it is while a waiter waits for it.
  std::deque<imaging::Task> tasks_;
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
