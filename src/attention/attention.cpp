// Attention and notifications.
