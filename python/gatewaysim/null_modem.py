"""A virtual null-modem: two pseudo-terminal pairs joined end to end by a relay thread, so that
both ends are terminal devices with names (the simulator opens COM2 by name, and so does the
host under test)."""
import errno
import os
import select
import termios
import threading
import time
import tty

# An end whose terminal nobody holds reads as hung up; it is left out of the wait for this
# long, or it would wake poll() at once, over and over.
_HUNG_UP_REST = 0.010


def _make_raw(fd):
    """Raw and without flow control, so that nothing is echoed or changed before a program sets
    the line up."""
    tty.setraw(fd, termios.TCSANOW)
    settings = termios.tcgetattr(fd)
    settings[2] &= ~termios.CRTSCTS
    termios.tcsetattr(fd, termios.TCSANOW, settings)


def _open_pair():
    master, slave = os.openpty()
    os.set_inheritable(master, False)
    os.set_inheritable(slave, False)
    _make_raw(slave)
    return master, slave, os.ttyname(slave)


def _write_all(to, stop, data):
    """False when told to stop; what the far end cannot take because it is gone is dropped, as
    a line drops it."""
    while data:
        try:
            data = data[os.write(to, data):]
            continue
        except InterruptedError:
            continue
        except BlockingIOError:
            pass
        except OSError:
            return True
        ready = select.poll()
        ready.register(to, select.POLLOUT)
        ready.register(stop, select.POLLIN)
        events = dict(ready.poll())
        if stop in events:
            return False
        if events.get(to, 0) & (select.POLLERR | select.POLLHUP | select.POLLNVAL):
            return True
    return True


def _relay(ends, stop):
    rest_until = [0.0, 0.0]
    while True:
        now = time.monotonic()
        ready = select.poll()
        ready.register(stop, select.POLLIN)
        timeout = None
        for i, end in enumerate(ends):
            if now >= rest_until[i]:
                ready.register(end, select.POLLIN)
            else:
                left = (rest_until[i] - now) * 1000
                timeout = left if timeout is None else min(timeout, left)
        events = dict(ready.poll(timeout))
        if stop in events:
            return
        for i, end in enumerate(ends):
            if not events.get(end, 0):
                continue
            data = b""
            try:
                data = os.read(end, 4096)
            except (InterruptedError, BlockingIOError):
                continue
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
            if data:
                if not _write_all(ends[1 - i], stop, data):
                    return
            else:
                rest_until[i] = time.monotonic() + _HUNG_UP_REST


class NullModem:
    """The two ends' names in .simulator_end and .host_end; close() stops the relay and closes
    every descriptor."""

    def __init__(self, start=True):
        self._fds = []
        self._thread = None
        try:
            self._sim_master, self._sim_slave, self.simulator_end = self._keep(_open_pair())
            self._host_master, _, self.host_end = self._keep(_open_pair())
            self._stop_read, self._stop_write = self._keep(os.pipe())
            for end in (self._sim_master, self._host_master):
                os.set_blocking(end, False)
            self._thread = threading.Thread(
                target=_relay, args=((self._sim_master, self._host_master), self._stop_read),
                name="gatewaysim null-modem", daemon=True)
            if start:
                self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        """Starts the relay, when NullModem(start=False) did not: a process forked before it is
        forked with no other thread to leave a lock held."""
        if self._thread.ident is None:
            self._thread.start()

    def _keep(self, fds):
        self._fds.extend(fd for fd in fds if isinstance(fd, int))
        return fds

    def simulator_end_configured(self):
        """True once the simulator has set its end up: raw, with RTS/CTS."""
        try:
            settings = termios.tcgetattr(self._sim_slave)
        except termios.error:
            return False
        return bool(settings[2] & termios.CRTSCTS) and not settings[3] & (
            termios.ECHO | termios.ICANON)

    def close(self, timeout=5.0):
        if self._thread is not None and self._thread.is_alive():
            os.write(self._stop_write, b"x")
            self._thread.join(timeout)
            self._thread = None
        for fd in self._fds:
            try:
                os.close(fd)
            except OSError:
                pass
        self._fds = []
