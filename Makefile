# Set-up and everyday commands. Each target installs the Debian packages it
# needs first, so "make run" and "make test" work on a fresh Debian 12 machine.

JOBS       ?= $(shell nproc)
BUILD      ?= build
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PACKAGES   := cmake make g++ pkg-config libgtest-dev libgmock-dev libcli11-dev qt6-base-dev fonts-dejavu-core help2man
# Configures quietly: only warnings and errors, not every package looked for.
CONFIGURE  := cmake --log-level=WARNING

# The builds cmake starts are makes too: no "Entering directory" lines from them.
MAKEFLAGS  += --no-print-directory
BENCH_PACKAGES := libbenchmark-dev sqlite3 mawk python3 python3-lmdb time

.PHONY: all deps bench-deps release run test setup-test bench clean

all: release

# Installs whatever of $(1) dpkg does not know as installed.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

bench-deps: deps
	$(call install_missing,$(BENCH_PACKAGES))

release: deps
	@$(CONFIGURE) -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DORRELIN_TESTS=OFF
	@cmake --build $(BUILD)/release -j $(JOBS)

# Builds the phrase dictionary of the bundled sample in a scratch folder, prints
# its listing and says what to do next.
run: release
	@rm -rf $(BUILD)/run && mkdir -p $(BUILD)/run
	@cd $(BUILD)/run && ../release/app/orrelin phrases $(CURDIR)/examples/phrases.txt Dictionary.dic WriteStrings.txt
	@echo
	@cat $(BUILD)/run/WriteStrings.txt
	@echo
	@echo "The dictionary is $(BUILD)/run/Dictionary.dic and its listing $(BUILD)/run/WriteStrings.txt."
	@echo "List it again, one tab-separated row a string:"
	@echo "    $(BUILD)/release/app/orrelin list $(BUILD)/run/Dictionary.dic - --format tsv"
	@echo "Start the dialog:"
	@echo "    $(BUILD)/release/app/gui/orrelin-gui"

# The developers' build: sanitizers, and warnings are errors.
test: deps
	@$(CONFIGURE) -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRELIN_SANITIZE=ON -DORRELIN_WERROR=ON
	@cmake --build $(BUILD)/test -j $(JOBS)
	@cd $(BUILD)/test && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# A newcomer's set-up from scratch, in scratch folders: a Release build with
# the default options and its tests, then make run; checks what they print.
setup-test: deps
	@tests/setup_test.sh $(JOBS)

bench: bench-deps
	cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DORRELIN_TESTS=OFF -DORRELIN_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	bench/run $(BUILD)/bench

clean:
	rm -rf $(BUILD)

# Pictures the dialog as it looks at start, for the README. Drawn offscreen,
# so it needs no display, only a font to draw with.
.PHONY: screenshot
screenshot: release
	$(call install_missing,fonts-dejavu-core)
	cmake --build $(BUILD)/release -j $(JOBS) --target orrelin-gui-screenshot
	mkdir -p docs
	QT_QPA_PLATFORM=offscreen $(BUILD)/release/app/gui/orrelin-gui-screenshot docs/screenshot.png

# Redraws the icon's larger pictures from icons/orrelin.svg; the 16 and 32
# pixel ones are drawn by hand for their size.
.PHONY: icons
icons:
	$(call install_missing,librsvg2-bin)
	for size in 48 64 128 256; do \
	  rsvg-convert -w $$size -h $$size app/gui/icons/orrelin.svg -o app/gui/icons/orrelin-$$size.png; \
	done

# Fuzzing: builds the libFuzzer targets of fuzz/ with clang and runs each for
# FUZZ_SECONDS (findings go to $(BUILD)/fuzz/findings).
FUZZ_SECONDS  ?= 60
FUZZ_PACKAGES := cmake make clang-14 libclang-rt-14-dev libcli11-dev

.PHONY: fuzz
fuzz:
	$(call install_missing,$(FUZZ_PACKAGES))
	cmake -S fuzz -B $(BUILD)/fuzz -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	fuzz/run $(BUILD)/fuzz $(FUZZ_SECONDS)
