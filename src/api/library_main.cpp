// Library lifetime: the logger first, the registry last.
