"""What can format the generated modules (``--formatter``), and which tools each one uses.

Apart from ``plan``, so that the command line and the settings know the choices without loading
what reading and planning need.
"""

# What formats the generated modules (--formatter): black and isort, as the forge calls them, or ruff.
BLACK = "black"
RUFF = "ruff"
# What formats the generated text besides the generator itself: a new release of one of them
# regenerates every module.
FORMATTERS = ("astor", "black", "isort")
# The same for each choice of formatter (--formatter): with ruff, black and isort hand the forge's
# texts back as printed, and ruff formats them.
FORMATTER_TOOLS = {BLACK: FORMATTERS, RUFF: ("astor", "ruff")}
