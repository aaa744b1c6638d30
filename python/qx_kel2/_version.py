__version__ = "3.17.5"
