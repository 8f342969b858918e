// The server probe.
