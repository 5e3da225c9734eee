#!/usr/bin/env bash
# What installing the Debian package costs on a minimal Debian 12, with and
# without the packages it recommends:
#   bash scripts/package-size.sh build/package/vellora_VERSION_ARCH.deb
# "Minimal" is this machine's packages of priority "required" and those they
# depend on, as a fresh debootstrap has them; apt is asked, in simulation
# only, what it would add to that, and their sizes are summed. Nothing is
# installed. Needs apt's package lists (apt-get update).
set -euo pipefail
deb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The required packages and their dependency closure, from dpkg's status.
perl -e '
  local $/ = "";
  my (%stanza, %field, %provider);
  open my $status, "<", "/var/lib/dpkg/status" or die;
  while (my $s = <$status>) {
    my ($name) = $s =~ /^Package: (\S+)/m or next;
    $stanza{$name} .= $s;
    my %f; my $key;
    for (split /\n/, $s) {
      if (/^(\S+):\s*(.*)/) { $key = $1; $f{$key} = $2 } elsif (defined $key) { $f{$key} .= $_ }
    }
    $field{$name} = \%f;
    for (split /,/, $f{Provides} // "") { $provider{$1} //= $name if /(\S+)/ }
  }
  my @todo = grep { ($field{$_}{Essential} // "") eq "yes" || ($field{$_}{Priority} // "") eq "required" }
             keys %field;
  my %seen;
  while (defined(my $n = pop @todo)) {
    next if $seen{$n}++;
    for my $dep (map { split /,/, $field{$n}{$_} // "" } qw(Depends Pre-Depends)) {
      for my $alt (split /\|/, $dep) {
        my ($want) = $alt =~ /^\s*([^\s(:]+)/ or next;
        my $have = exists $field{$want} ? $want : $provider{$want};
        if (defined $have) { push @todo, $have; last }
      }
    }
  }
  print map { $stanza{$_} =~ s/\n*\z/\n\n/r } sort keys %seen;
' >"$work/status"

for recommends in false true; do
  apt-get install -s -o Dir::State::status="$work/status" -o APT::Install-Recommends=$recommends \
    "$deb" 2>/dev/null | awk '/^Inst /{ print $2 }' >"$work/new"
  # The package itself from its file, the others from apt's lists.
  total=$(dpkg-deb -f "$deb" Installed-Size)
  mapfile -t others < <(grep -vx "$(dpkg-deb -f "$deb" Package)" "$work/new")
  if [ ${#others[@]} -gt 0 ]; then
    total=$((total + $(apt-cache show --no-all-versions "${others[@]}" 2>/dev/null |
                         awk '/^Installed-Size:/{ sum += $2 } END { print sum + 0 }')))
  fi
  label=$([ $recommends = true ] && echo "with Recommends" || echo "without Recommends")
  printf '%s: %d packages, %d MiB\n' "$label" "$(wc -l <"$work/new")" $((total / 1024))
done
printf 'the package itself: %d KiB\n' "$(dpkg-deb -f "$deb" Installed-Size)"
