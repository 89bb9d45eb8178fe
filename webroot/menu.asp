<ul id=menu>
<li><a href="/status/index.asp">Status</a></li>
<li><a href="/config/email.asp">E-mail alerts</a></li>
<li><a href="/config/time.asp">Time</a></li>
<li><a href="/config/radius.asp">RADIUS logins</a></li>
<li><a href="/config/routes.asp">Routes</a></li>
<li><a href="/config/system.asp">System</a></li>
<li><a href="/config/sys-power.asp">Power</a></li>
<li><a href="/config/gpio.asp">Digital I/O</a></li>
<li><a href="/config/ping.asp">Ping</a></li>
<li><a href="/config/ipsec.asp">IPsec</a></li>
</ul>
