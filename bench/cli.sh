# Command-line conventions shared by the bench scripts, sourced before they build or start
# anything: --help (the script's leading comment) on stdout, --version, unknown options named,
# a usage error exits 2 so that a typo never runs a long measurement with defaults.
#   source "$(dirname "$0")/cli.sh"; bench_cli MAX_ARGS "$@"
#   bench_options="--tls --no-build"   before bench_cli: the script's own options, left to it
#   bench_count VALUE WHAT [MIN]     a whole number of at least MIN (default 1), else exit 2
#   bench_choice VALUE WHAT A B ...  one of the words A B ..., else exit 2

bench_me=$(basename "$0")

bench_usage_error() {
  echo "$bench_me: $*" >&2
  echo "Try '$bench_me --help'." >&2
  exit 2
}

bench_cli() {
  local max=$1 a words=0
  shift
  for a in "$@"; do
    [[ " ${bench_options:-} " == *" $a "* ]] && continue
    case $a in
      -h | --help)
        # the comment block under the shebang, without its leading '# '
        sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
        exit 0
        ;;
      --version)
        echo "$bench_me (iotsvr) $(sed -n 's/^project(iotsvr VERSION \([0-9.]*\).*/\1/p' \
          "$(dirname "$0")/../CMakeLists.txt")"
        exit 0
        ;;
      -?*) bench_usage_error "unknown option '$a'" ;;
      *) words=$((words + 1)) ;;
    esac
  done
  ((words <= max)) || bench_usage_error "at most $max argument(s), got $words"
}

bench_count() {
  local v=$1 what=$2 min=${3:-1}
  [[ $v =~ ^[0-9]{1,9}$ ]] && ((10#$v >= min)) ||
    bench_usage_error "$what: '$v' is not a whole number of at least $min"
}

bench_choice() {
  local v=$1 what=$2 c
  shift 2
  for c in "$@"; do [[ $v == "$c" ]] && return 0; done
  bench_usage_error "$what: '$v' is not one of: $*"
}
