#!/usr/bin/env bash
# The scrape configuration and the alerting rules load in Prometheus, and every alert fires from
# its synthetic series (and stays quiet for the healthy ones) in alerts_test.yml.
set -euo pipefail
dir=${1:?usage: prometheus_check.sh DEPLOY_PROMETHEUS_DIR}
command -v promtool >/dev/null || { echo "FAIL: promtool is not installed (Debian package prometheus)"; exit 1; }
cd "$dir"
promtool check config prometheus.yml
promtool check rules alerts.yml
promtool test rules alerts_test.yml
