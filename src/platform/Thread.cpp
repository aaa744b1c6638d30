/*
 * Gives the calling thread the highest SCHED_FIFO priority; on refusal it returns false and the
 * thread's scheduling stays as it was.
 */
#include "platform/Thread.h"
#include <pthread.h>
#include <sched.h>

namespace qx::platform {

bool RaiseCurrentThreadToTimeCritical() noexcept {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

} // namespace qx::platform
