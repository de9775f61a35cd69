"""Turning an application directory into a package of models, one concern per module.

The data flows one way: ``read`` (schemas and option sets from the application), ``plan`` (the
model graph: modules, checks, cycles, what depends on what), ``render`` (module texts through the
forge), ``write`` (files in the package directory) and ``verify`` (a fresh interpreter imports
what was written); ``run`` drives them for one command-line run.
"""


class UsageError(Exception):
    """A problem with the command line or the application root; nothing was generated."""
