"""An HTTP server over a folder that honours Range requests (a single range,
as fsspec asks) and counts the bytes of file data it serves: the remote
reading tests start one and look at what a read costs."""

import contextlib
import http.server
import os
import re
import threading

_RANGE = re.compile(r'bytes=(\d+)-(\d*)$')


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def _file(self):
        path = os.path.join(self.server.folder, self.path.lstrip('/').split('?')[0])
        if not os.path.isfile(path):
            self.send_error(404)
            return None
        return path

    def do_HEAD(self):
        path = self._file()
        if path is not None:
            self.send_response(200)
            self.send_header('Content-Length', str(os.path.getsize(path)))
            self.send_header('Accept-Ranges', 'bytes')
            self.end_headers()

    def do_GET(self):
        path = self._file()
        if path is None:
            return
        size = os.path.getsize(path)
        start, end = 0, size
        asked = self.headers.get('Range')
        if asked is not None:
            match = _RANGE.match(asked.strip())
            if match is None:
                self.send_error(416)
                return
            start = int(match.group(1))
            end = min(size, int(match.group(2)) + 1) if match.group(2) else size
            if start >= size or end <= start:
                self.send_response(416)
                self.send_header('Content-Range', f'bytes */{size}')
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            self.send_response(206)
            self.send_header('Content-Range', f'bytes {start}-{end - 1}/{size}')
        else:
            self.send_response(200)
        self.send_header('Content-Length', str(end - start))
        self.send_header('Accept-Ranges', 'bytes')
        self.end_headers()
        with open(path, 'rb') as fh:
            fh.seek(start)
            data = fh.read(end - start)
        # counted before they are sent: once the client has the bytes, a
        # reset() of the test sees them
        with self.server.lock:
            self.server.served += len(data)
            self.server.requests.append((start, end))
        self.wfile.write(data)


class RangeServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder):
        super().__init__(('127.0.0.1', 0), _Handler)
        self.folder = str(folder)
        self.lock = threading.Lock()
        self.served = 0
        self.requests = []

    def url(self, name):
        return f'http://127.0.0.1:{self.server_address[1]}/{name}'

    def reset(self):
        """Forgets the counts so far; returns the bytes served until now."""
        with self.lock:
            served, self.served, self.requests = self.served, 0, []
        return served


@contextlib.contextmanager
def serving(folder):
    """A RangeServer over `folder`, running on a thread of its own."""
    server = RangeServer(folder)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
