// The updater.
