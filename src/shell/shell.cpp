// Platform window, navigation policy, page script and downloads.
