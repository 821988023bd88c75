# make run: install what is missing, build the release binary, start the server.
# make test: install what is missing, build with AddressSanitizer and
#            UndefinedBehaviorSanitizer (warnings are errors), run every test.
# make fuzz: build the fuzz targets and run each for FUZZ_SECONDS (default 60).
JOBS ?= $(shell nproc)

.PHONY: run test deps release asan dev bench fuzz clean

deps:
	bash scripts/deps

release: deps
	JOBS=$(JOBS) bash scripts/build build --release

run: release
	./build/release/corvantis

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test: asan
	bash scripts/test-services
	ctest --test-dir build/asan -j $(JOBS) --output-on-failure

dev: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

fuzz:
	bash scripts/deps fuzz
	FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) JOBS=$(JOBS) bash scripts/fuzz-smoke

bench: release
	bash scripts/deps bench
	bash bench/run

clean:
	rm -rf build
