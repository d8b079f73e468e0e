# Tests of the collector: the pure parts and the store in GoogleTest, the
# running service in Python drivers (real sockets, real SQLite file, the
# real sender on a pseudo-terminal, a real headless Chromium).
