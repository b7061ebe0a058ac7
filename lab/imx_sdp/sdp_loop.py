"""A small select loop for the simulator program: readable descriptors and timers."""

import heapq
import itertools
import select
import time


class Loop:
    def __init__(self):
        self._readers = {}
        self._timers = []
        self._order = itertools.count()
        self.stopped = False

    def watch(self, fd, on_read):
        self._readers[fd] = on_read

    def unwatch(self, fd):
        self._readers.pop(fd, None)

    def call_later(self, delay, callback):
        heapq.heappush(self._timers, (time.monotonic() + delay, next(self._order), callback))

    def stop(self):
        self.stopped = True

    def run(self):
        while not self.stopped:
            timeout = 0.5
            if self._timers:
                timeout = min(timeout, max(0.0, self._timers[0][0] - time.monotonic()))
            try:
                ready, _, _ = select.select(list(self._readers), [], [], timeout)
            except InterruptedError:
                ready = []
            for fd in ready:
                callback = self._readers.get(fd)
                if callback is not None:
                    callback()
            now = time.monotonic()
            while self._timers and self._timers[0][0] <= now:
                heapq.heappop(self._timers)[2]()
