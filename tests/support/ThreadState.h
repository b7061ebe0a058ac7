// What the kernel says about a thread of this process, for tests that must know another
// thread is blocked (in a wait) before they act.
#ifndef TESTS_SUPPORT_THREADSTATE_H
#define TESTS_SUPPORT_THREADSTATE_H

#include <sys/types.h>

namespace testsupport {

// The calling thread's kernel id.
pid_t currentThreadId();

// True when the thread tid of this process is asleep in the kernel (state S: waiting on a
// futex, a descriptor or a timer), false when it runs, is runnable or is gone.
bool threadIsSleeping(pid_t tid);

} // namespace testsupport

#endif
