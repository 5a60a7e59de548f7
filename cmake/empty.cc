// Placeholder so a library without sources yet can still be declared.
