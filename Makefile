# The entry points a newcomer needs; each sets everything up from nothing.
.PHONY: example test dev check

# Where `make example` writes the shop example's generated package (git ignores it).
EXAMPLE_OUT := example-out/models

dev:
	tools/dev_install.sh

# The quick suite for day-to-day work (about a minute).
test: dev
	PYTHONDEVMODE=1 PYTHONFAULTHANDLER=1 .venv/bin/python -m pytest

example: dev
	.venv/bin/velkor-models generate examples/shop/app --out $(EXAMPLE_OUT)
	.venv/bin/python examples/shop/try_models.py $(EXAMPLE_OUT)

# The full test: the suite, then every quality gate of the native core, cheapest first. This is
# what CI runs (.ci/run); each gate installs its own tool when it is missing.
check: test
	tools/check_format.sh
	tools/run_tidy.sh
	tools/run_sanitized.sh
	tools/memcheck.sh
