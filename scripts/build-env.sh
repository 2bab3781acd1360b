# Sourced by the scripts that build (build.sh, test-sanitize.sh, fuzz.sh)
# from the checkout's root: ccache keys objects by paths relative to the
# checkout, so clones and worktrees share one cache, and `jobs` is the
# build's parallelism (ZELTRA_JOBS, or the number of cores).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
jobs="${ZELTRA_JOBS:-$(nproc)}"
