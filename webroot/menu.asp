<input type=checkbox id=menu-toggle aria-controls=menu>
<label for=menu-toggle id=menu-button>Menu</label>
<nav id=menu aria-label="Pages">
<ul>
<li class=group><span>Status</span>
<ul>
<li><a href="/status/index.asp">Overview</a></li>
</ul></li>
<li class=group><span>Network</span>
<ul>
<li><a href="/status/interfaces.asp">Interfaces</a></li>
<li><a href="/config/routes.asp">Routes</a></li>
<li><a href="/config/firewall.asp">Firewall</a></li>
<% if (qnvGet('is-alvora') != '1') { write('<li><a href="/config/firewall-macfilter.asp">MAC filters</a></li>'); } %>
<li><a href="/config/services.asp">Network services</a></li>
</ul></li>
<li class=group><span>Cellular</span>
<ul>
<li><a href="/config/cellular.asp">Cellular</a></li>
</ul></li>
<li class=group><span>VPN</span>
<ul>
<li><a href="/config/ipsec.asp">IPsec</a></li>
<li><a href="/config/vpn.asp">SSL VPN</a></li>
<li><a href="/config/pptp.asp">PPTP and L2TP</a></li>
<li><a href="/config/gre.asp">GRE tunnels</a></li>
<li><a href="/config/cert.asp">Certificates</a></li>
<li><a href="/config/vpn-cert.asp">Certificate import</a></li>
<% if (qnvGet('capable', 'orvalink') == '1') { write('<li><a href="/config/vpn-orvalink.asp">Cloud management</a></li>'); } %>
</ul></li>
<li class=group><span>Serial</span>
<ul>
<li><a href="/config/serial.asp">Serial ports</a></li>
<li><a href="/config/phonebook.asp">Phone book</a></li>
<li><a href="/config/serial-server-pb.asp">Phone-book import</a></li>
<li><a href="/config/dnp3.asp">DNP3</a></li>
</ul></li>
<li class=group><span>System</span>
<ul>
<li><a href="/config/system.asp">System</a></li>
<li><a href="/config/time.asp">Time</a></li>
<li><a href="/config/email.asp">E-mail alerts</a></li>
<li><a href="/config/radius.asp">RADIUS logins</a></li>
<li><a href="/config/snmp.asp">SNMP agent</a></li>
<% if (qnvGet('is-corvath') != '1') { write('<li><a href="/config/sys-power.asp">Power</a></li>'); } %>
<li><a href="/config/gpio.asp">Digital I/O</a></li>
<li><a href="/config/backup.asp">Backup and upgrade</a></li>
<li><a href="/config/ping.asp">Ping</a></li>
<li><a href="/config/nvlog.asp">Non-volatile log</a></li>
</ul></li>
</ul>
</nav>
