// placeholder object for a subsystem that has no sources yet
