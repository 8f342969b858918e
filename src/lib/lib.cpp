// Start-up, commands and menus.
