/*
 * Lets a test run code on the sequencer's worker thread: PostJob queues a job and posts a message,
 * and OnMessage takes the oldest job for each such message, passing other messages to the base
 * class. The mutex guards only the queue; the caller follows a job through its atomic flags.
 */
#include "TestSequencer.h"

namespace seqtest {

CTestSequencer::CTestSequencer() = default;

CTestSequencer::~CTestSequencer() {
    // The worker runs this class's hooks: it must be gone before they are.
    Shutdown();
}

std::shared_ptr<CTestSequencer::Job> CTestSequencer::PostJob(std::function<void()> body) {
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    {
        std::lock_guard lock(jobsMutex_);
        jobs_.push_back(job);
    }
    // Posted only once the job is queued, so the worker finds it when the message arrives.
    Post(kRunTestJob, static_cast<uintptr_t>(GetSequencerId()), 0);
    return job;
}

void CTestSequencer::SendFinish() {
    SetFsmState(SEQ_FINISH);
    SendToMmi(KORVANEAPP_THREADTOMMI_FINISH, "", GetSequencerId());
}

int CTestSequencer::OpenLink() {
    if (m_pTarget == nullptr) {
        return COMERR_NOTINITIALIZED;
    }
    return m_Link.Open(m_pTarget->GetTargetId(), m_nSequencerId, m_Report.StartTick(), m_Report.LogFile());
}

void CTestSequencer::OnMessage(const platform::ThreadMessage& message) {
    if (message.message != kRunTestJob) {
        CSequencer::OnMessage(message);
        return;
    }
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(jobsMutex_);
        if (jobs_.empty()) {
            return;
        }
        job = jobs_.front();
        jobs_.erase(jobs_.begin());
    }
    try {
        // Runs with the lock released, so a body may itself call PostJob without deadlock.
        job->body();
    } catch (...) {
        job->fatal.store(true);
    }
    // Set last, after a throw too: whoever sees done as true can rely on fatal being final.
    job->done.store(true);
}

} // namespace seqtest
