# The entry points a newcomer needs; each sets everything up from nothing.
.PHONY: example test test-3.13 dev check wheel wheel-test

# Where `make example` writes the shop example's generated package (git ignores it).
EXAMPLE_OUT := example-out/models

dev:
	tools/dev_install.sh

# The quick suite for day-to-day work (about a minute), on CPython 3.12.
test: dev
	PYTHONDEVMODE=1 PYTHONFAULTHANDLER=1 .venv/bin/python -m pytest

# The same suite on CPython 3.13, against the very (abi3) modules of the 3.12 dev build.
test-3.13: dev
	tools/test_other_python.sh

example: dev
	.venv/bin/velkor-models generate examples/shop/app --out $(EXAMPLE_OUT)
	.venv/bin/python examples/shop/try_models.py $(EXAMPLE_OUT)

# The release wheel in dist/: cp312-abi3, repaired to the oldest manylinux tag, audited.
wheel:
	tools/build_wheel.sh

# That wheel installed on CPython 3.13 with no compiler on PATH, running the shop example.
wheel-test: wheel
	tools/test_wheel.sh

# The full test: the suite on 3.12 and 3.13, then every quality gate of the native core,
# cheapest first, then the wheel and its install. This is what CI runs (.ci/run); each gate
# installs its own tool when it is missing.
check: test test-3.13
	tools/check_format.sh
	tools/run_tidy.sh
	tools/run_sanitized.sh
	tools/memcheck.sh
	tools/build_wheel.sh
	tools/test_wheel.sh
