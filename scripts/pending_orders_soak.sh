#!/usr/bin/env bash
# Soak of the pending limits in seeded random orders: every row of the
# pending-orders test (partners, pauses and resumes through the control
# port, expiry, settle times, beside a one-input watch) over many seeds.
#   scripts/pending_orders_soak.sh [seeds per row] [build folder]
# A failing order prints its row and seed, and the line that replays it:
#   QRX_PENDING_ORDER_ROW='<row>' QRX_PENDING_ORDER_SEED=<seed> \
#     <build>/bin/launcher_pending_orders_test --gtest_filter='PendingOrders.EverySet*'
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-40}
build=${2:-build}
export QRX_PENDING_ORDER_SEEDS=$seeds
exec "$build/bin/launcher_pending_orders_test" --gtest_filter='PendingOrders.EverySet*'
