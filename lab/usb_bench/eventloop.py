"""The bench's main-thread loop: readable sockets and pipes, timers, and calls handed
over from other threads."""

import collections
import heapq
import itertools
import os
import selectors
import threading
import time


class Timer:
    __slots__ = ("when", "callback", "cancelled")

    def __init__(self, when, callback):
        self.when = when
        self.callback = callback
        self.cancelled = False

    def cancel(self):
        self.cancelled = True


class EventLoop:
    def __init__(self):
        self._selector = selectors.DefaultSelector()
        self._timers = []
        self._order = itertools.count()
        self._calls = collections.deque()
        self._wake_r, self._wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._selector.register(self._wake_r, selectors.EVENT_READ, (self._drain_wake, None))
        self._stopped = False
        self._lock = threading.Lock()

    @property
    def wake_fd(self):
        """Write end that wakes the loop (for signal.set_wakeup_fd)."""
        return self._wake_w

    def watch(self, fileobj, on_read, on_write=None):
        """Calls on_read when readable, on_write (if given) when writable."""
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if on_write else 0)
        key = (on_read, on_write)
        try:
            self._selector.modify(fileobj, events, key)
        except KeyError:
            self._selector.register(fileobj, events, key)

    def unwatch(self, fileobj):
        try:
            self._selector.unregister(fileobj)
        except (KeyError, ValueError):
            pass

    def call_later(self, delay, callback):
        timer = Timer(time.monotonic() + delay, callback)
        heapq.heappush(self._timers, (timer.when, next(self._order), timer))
        return timer

    def call_soon_threadsafe(self, callback):
        with self._lock:
            self._calls.append(callback)
        try:
            os.write(self._wake_w, b"x")
        except BlockingIOError:
            pass  # already awake

    def stop(self):
        self._stopped = True

    def run(self):
        while not self._stopped:
            timeout = None
            while self._timers and self._timers[0][2].cancelled:
                heapq.heappop(self._timers)
            if self._timers:
                timeout = max(0.0, self._timers[0][0] - time.monotonic())
            for key, mask in self._selector.select(timeout):
                on_read, on_write = key.data
                if mask & selectors.EVENT_READ:
                    on_read()
                if mask & selectors.EVENT_WRITE and on_write:
                    on_write()
            now = time.monotonic()
            while self._timers and self._timers[0][0] <= now:
                timer = heapq.heappop(self._timers)[2]
                if not timer.cancelled:
                    timer.callback()
            while True:
                with self._lock:
                    if not self._calls:
                        break
                    call = self._calls.popleft()
                call()

    def close(self):
        self._selector.close()
        os.close(self._wake_r)
        os.close(self._wake_w)

    def _drain_wake(self):
        try:
            while os.read(self._wake_r, 4096):
                pass
        except BlockingIOError:
            pass
